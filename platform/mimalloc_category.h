// The allocator's memory-category layer: our own code over Debian's mimalloc.
//
// mimalloc itself knows nothing of categories. This layer adds, per OS
// thread, a 32-bit category word, and charges every block it hands out to
// the word of the allocating thread:
//   - each block carries a 16-byte header just below it with the category
//     word it was allocated under and its usable size, so a block can be
//     resolved to its category and freed with exact accounting from any
//     thread;
//   - live bytes are kept exactly per category key (the word's low 16 bits:
//     category index, sub-category and flag bit), in a counter table owned by
//     each thread (plain stores, no atomic read-modify-write on the hot
//     path), merged into a process-wide table when the thread ends;
//   - a heap walk sums the tables and reports every key with live bytes.
//
// The function names are those of the allocator interface the runtime is
// written against (they live in ZVT::platform, apart from mimalloc's own
// functions of the same prefix).
//
// In a sanitizer build (ZVT_SANITIZE) blocks come from the C library's
// malloc/aligned_alloc, which the sanitizer intercepts, so that it still
// sees every block; the accounting is the same. Otherwise they come from
// mimalloc. The C library's malloc is never replaced.
//
// The category word is per OS thread. Code that multiplexes several logical
// tasks over one OS thread exchanges the whole word when it switches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if !defined(ZVT_SANITIZE)
#include <mimalloc.h>
// The inline paths call mimalloc through its address in the GOT rather than
// through a PLT stub: one jump less on every allocation and release.
extern "C" void* mi_malloc(size_t size) noexcept __attribute__((noplt));
extern "C" void mi_free(void* block) noexcept __attribute__((noplt));
#endif

namespace ZVT::platform {

struct mi_free_record;

namespace detail {
// The calling OS thread's category word. Constant-initialised (0), so it is
// usable from the first allocation of the process on.
// The allocation path's thread data is local-exec: every allocation reads
// it, and with that model each read is one instruction with no offset held
// in a register. The libraries are linked only into executables.
extern __thread uint32_t t_categoryWord __attribute__((tls_model("local-exec")));

// The 16 bytes below every block. `offset` is the distance from the
// underlying raw block to the block handed out.
struct BlockHeader {
  uint32_t word;
  uint32_t offset;
  uint64_t usable;
};
static_assert(sizeof(BlockHeader) == 16);

// The sanitizer build poisons the header (so that an underflow of a block is
// reported); the layer's own reads are not instrumented.
// (The address is computed as an integer: the header lies outside the block
// as the compiler sees it.)
__attribute__((no_sanitize_address)) inline const BlockHeader* blockHeader(const void* block) {
  return reinterpret_cast<const BlockHeader*>(reinterpret_cast<uintptr_t>(block) -
                                              sizeof(BlockHeader));
}
__attribute__((no_sanitize_address)) inline uint64_t headerUsable(const void* block) {
  return blockHeader(block)->usable;
}
__attribute__((no_sanitize_address)) inline uint32_t headerWord(const void* block) {
  return blockHeader(block)->word;
}
__attribute__((no_sanitize_address)) inline uint32_t headerOffset(const void* block) {
  return blockHeader(block)->offset;
}

// The calling thread's live-byte counters of the words without sub-category
// and flag bit (indexed by the category index), written only by that thread;
// null while the thread has none (before its first charge, and once they
// were torn down). The inline allocation and release paths below run only
// while it is set; everything else takes the out-of-line paths.
extern __thread std::atomic<int64_t>* t_directCounters __attribute__((tls_model("local-exec")));
inline constexpr uint32_t kDirectKeys = 1024;
inline constexpr size_t kHeaderBytes = sizeof(BlockHeader);
// The largest request; anything above fails.
#if defined(ZVT_SANITIZE)
// The sanitizer's allocator ends the process on requests above its own
// maximum instead of returning null; keep such requests a plain failure.
inline constexpr size_t kMaxRequest = size_t{1} << 40;
#else
inline constexpr size_t kMaxRequest = size_t{1} << 62;
#endif

void* mallocSlow(size_t size);
void freePreparedSlow(void* raw, uint32_t key, uint64_t usable);

// Plain load and store: only the owning thread writes its counters.
inline void addOwned(std::atomic<int64_t>& counter, int64_t delta) {
  counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// Requests are rounded up to 16 bytes, and the rounded size is the block's
// usable size: exact without asking mimalloc for the size of its block,
// which costs a lookup of the block's page.
inline size_t roundUp16(size_t size) { return (size + 15) & ~size_t{15}; }
}  // namespace detail

// The bits of a category word that key the live-byte counters.
inline constexpr uint32_t kCategoryKeyMask = 0xFFFF;
inline constexpr size_t kCategoryKeyCount = 0x10000;

// --- Direct path -----------------------------------------------------------------
// The cheapest form of mi_malloc and mi_free_prepared. The runtime's global
// operators test its conditions once up front together with their own, and
// keep every other case on one out-of-line path:
//   - mi_direct_ready(): the calling thread has its counters (always false in
//     the sanitizer build, so the direct path drops out there);
//   - mi_direct_key(key): the key is one of the counters' own (no
//     sub-category or flag bit);
//   - mi_direct_size(size): the request is in range.

inline bool mi_direct_ready() {
#if defined(ZVT_SANITIZE)
  return false;
#else
  return detail::t_directCounters != nullptr;
#endif
}
inline bool mi_direct_key(uint32_t key) { return key < detail::kDirectKeys; }
inline bool mi_direct_size(size_t size) { return size <= detail::kMaxRequest; }

// mi_malloc, for a thread with mi_direct_ready(), a word with
// mi_direct_key(word & kCategoryKeyMask) and mi_direct_size(size).
__attribute__((always_inline)) inline void* mi_malloc_direct(size_t size) {
#if defined(ZVT_SANITIZE)
  return detail::mallocSlow(size);  // never reached: the path is never ready there
#else
  const size_t usable = detail::roundUp16(size);
  void* const raw = ::mi_malloc(usable + detail::kHeaderBytes);
  if (__builtin_expect(raw == nullptr, 0)) return nullptr;
  // Read again after the call rather than held across it: nothing the call
  // does changes them, and holding them would cost saved registers.
  const uint32_t word = detail::t_categoryWord;
  auto* header = static_cast<detail::BlockHeader*>(raw);
  header->word = word;
  header->offset = detail::kHeaderBytes;
  header->usable = usable;
  detail::addOwned(detail::t_directCounters[word & kCategoryKeyMask], static_cast<int64_t>(usable));
  return header + 1;
#endif
}

// --- Allocation --------------------------------------------------------------

// A block of at least `size` bytes (16-aligned), charged to the calling
// thread's category word; null on failure.
inline void* mi_malloc(size_t size) {
  if (__builtin_expect(mi_direct_ready() &&
                           mi_direct_key(detail::t_categoryWord & kCategoryKeyMask) &&
                           mi_direct_size(size),
                       1))
    return mi_malloc_direct(size);
  return detail::mallocSlow(size);
}
// As mi_malloc, aligned to `alignment` (a power of two; any other value
// fails with null). Alignments of 16 or less behave as mi_malloc.
void* mi_malloc_aligned(size_t size, size_t alignment);
// Resizes `block` (null: allocate). The result is charged to the calling
// thread's word; the old block's charge is released. On failure the old
// block is untouched and null is returned.
void* mi_realloc(void* block, size_t size);
void* mi_realloc_aligned(void* block, size_t size, size_t alignment);
// Releases a block of this layer (null: nothing), uncharging its category.
void mi_free(void* block);
// Usable size of a live block of this layer (0 for null): the request
// rounded up to 16 bytes (exactly the request in the sanitizer build).
// Stable for the block's life: what was charged at allocation is uncharged
// at release.
inline size_t mi_malloc_usable_size(const void* block) {
  return block != nullptr ? detail::headerUsable(block) : 0;
}

// Two-step release. mi_free_prepare reads the block and fills `record`
// (16 bytes) and *usable; false (for null) means nothing is to be done.
// mi_free_prepared then releases the block. `flags` must be 0.
struct mi_free_record {
  uint64_t usable;
  uint32_t key;     // the category key (low 16 bits of the word) charged
  uint32_t offset;  // from the underlying raw block to the block
};
static_assert(sizeof(mi_free_record) == 16);
inline bool mi_free_prepare(void* block, mi_free_record* record, size_t* usable, int flags) {
  (void)flags;
  if (block == nullptr) return false;
  record->usable = detail::headerUsable(block);
  record->key = detail::headerWord(block) & 0xFFFF;
  record->offset = detail::headerOffset(block);
  *usable = record->usable;
  return true;
}
// mi_free_prepared, for a thread with mi_direct_ready() and a record with
// mi_direct_key(record->key).
__attribute__((always_inline)) inline void mi_free_prepared_direct(void* block,
                                                                   const mi_free_record* record) {
  void* const raw = static_cast<char*>(block) - record->offset;
#if defined(ZVT_SANITIZE)
  detail::freePreparedSlow(raw, record->key, record->usable);  // never reached, as above
#else
  detail::addOwned(detail::t_directCounters[record->key], -static_cast<int64_t>(record->usable));
  ::mi_free(raw);
#endif
}
inline void mi_free_prepared(void* block, mi_free_record* record) {
  if (__builtin_expect(mi_direct_ready() && mi_direct_key(record->key), 1)) {
    mi_free_prepared_direct(block, record);
    return;
  }
  detail::freePreparedSlow(static_cast<char*>(block) - record->offset, record->key, record->usable);
}

// The whole category word a live block was allocated under (0 for null).
inline uint32_t mi_resolve_category(const void* block) {
  return block != nullptr ? detail::headerWord(block) : 0;
}

// --- Category word -------------------------------------------------------------

// The calling thread's word.
inline uint32_t mi_get_category() { return detail::t_categoryWord; }
// Replaces the whole word; returns the previous one.
inline uint32_t mi_exchange_category(uint32_t word) {
  uint32_t old = detail::t_categoryWord;
  detail::t_categoryWord = word;
  return old;
}
// Replaces the bits of `mask` with those of `value`; returns the previous word.
inline uint32_t mi_exchange_category_masked(uint32_t value, uint32_t mask) {
  uint32_t old = detail::t_categoryWord;
  detail::t_categoryWord = (old & ~mask) | (value & mask);
  return old;
}
// The address of the calling thread's word, valid for the thread's whole
// life (never null).
inline uint32_t* mi_category_word_address() { return &detail::t_categoryWord; }

// Registers a callback run on a thread when the layer tears that thread's
// counters down (at thread exit). One callback; a later call replaces it.
void mi_register_category_thread_done(void (*callback)());

// --- Heap walk -------------------------------------------------------------------

// visitor(category key, live bytes, context) for every key with live bytes
// (> 0), in key order. Walks are serialised; the visitor may allocate but
// must not start another walk.
using mi_category_visit_fun = void (*)(uint32_t word, size_t bytes, void* context);
void mi_category_visit_live_bytes_fast(mi_category_visit_fun visitor, void* context);

// --- mimalloc services -------------------------------------------------------------

// True when blocks come from mimalloc (false in the sanitizer build).
bool categoryLayerUsesMimalloc();
// True when `block` is a live block of this layer.
bool mi_owns_block(const void* block);
// Returns free memory of the calling thread's heap.
void mi_collect(bool force);
// Marks the calling thread as a pool thread (kept as a per-thread mark; the
// mimalloc in use has no such setting).
void mi_thread_set_in_threadpool();
bool mi_thread_is_in_threadpool();
// Number of options the mimalloc in use has (valid indices are below it).
int mi_option_count();
// Option value by mimalloc's option index; 0 for an index it does not have.
long mi_option_get(int index);
// Sets an option; ignored for an index mimalloc does not have.
void mi_option_set(int index, long value);
// Routes mimalloc's message lines to `callback` (null: back to its default).
using mi_output_fun = void (*)(const char* message, void* argument);
void mi_register_output(mi_output_fun callback, void* argument);
// True when a raw address lies in a region mimalloc manages.
bool mi_is_in_heap_region(const void* address);

}  // namespace ZVT::platform
