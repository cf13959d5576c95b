#include "platform/mimalloc_category.h"

#include <mimalloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/sanitizer_fiber.h"

#if defined(ZVT_PLATFORM_ASAN)
// The sanitizer's allocator queries (gcc ships no header for them).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace ZVT::platform {

namespace detail {
__thread uint32_t t_categoryWord = 0;
__thread std::atomic<int64_t>* t_directCounters = nullptr;
}  // namespace detail

namespace {

#if defined(ZVT_SANITIZE)
constexpr bool kUseMimalloc = false;
#else
constexpr bool kUseMimalloc = true;
#endif
using detail::kMaxRequest;
constexpr size_t kMaxAlignment = size_t{1} << 30;

// The header's offset is 16, or the alignment for over-aligned blocks in
// the sanitizer build.
using Header = detail::BlockHeader;
constexpr size_t kHeaderSize = sizeof(Header);

// --- Options ------------------------------------------------------------------

// How long freed pages stay committed while the heap is in use, in
// milliseconds. mimalloc's own 25 ms is shorter than one pass of a job that
// grows and frees buffers of megabytes once the machine is busy: the pages
// freed by a buffer's growth are then decommitted before the next growth or
// the next pass takes them, every pass faults its whole working set in afresh
// (thousands of faults, several times the pass's own work), and being slower
// makes the next pass miss the window again. A second rides out such passes;
// an idle process decommits nothing either way, since the delay only runs out
// during heap activity. MIMALLOC_DECOMMIT_DELAY in the environment still wins.
constexpr long kDecommitDelayMs = 1000;

[[maybe_unused]] const bool g_decommitDelaySet = [] {
  if constexpr (!kUseMimalloc) return false;
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") != nullptr) return false;
  ::mi_option_set(mi_option_decommit_delay, kDecommitDelayMs);
  return true;
}();

// --- Counters ------------------------------------------------------------------

using detail::kDirectKeys;  // words with sub-category 0 and flag 0
constexpr int kOverflowEntries = 32;

struct OverflowEntry {
  std::atomic<uint32_t> key;  // 0 = free (key 0 is always direct)
  std::atomic<int64_t> bytes;
};

// A thread's counters. Only the owning thread writes them (load + store,
// no read-modify-write); the walker reads them under g_registryLock.
struct ThreadCounters {
  std::atomic<int64_t> direct[kDirectKeys];
  OverflowEntry overflow[kOverflowEntries];
  ThreadCounters* next;
  ThreadCounters* prev;
};

ThreadCounters* const kTornDown = reinterpret_cast<ThreadCounters*>(uintptr_t{1});

// Counters of ended threads, and of keys a thread had no room for.
constinit std::atomic<int64_t> g_global[kCategoryKeyCount] = {};

constinit pthread_mutex_t g_registryLock = PTHREAD_MUTEX_INITIALIZER;
constinit ThreadCounters* g_threads = nullptr;

constinit pthread_mutex_t g_walkLock = PTHREAD_MUTEX_INITIALIZER;
constinit int64_t g_walkScratch[kCategoryKeyCount] = {};

constinit pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_teardownKey = 0;
constinit bool g_keyCreated = false;

constinit std::atomic<void (*)()> g_threadDone{nullptr};

__thread ThreadCounters* t_counters = nullptr;
__thread bool t_inThreadPool = false;

using detail::addOwned;

void* rawCalloc(size_t size) {
  if constexpr (kUseMimalloc) return ::mi_zalloc(size);
  return std::calloc(1, size);
}

void rawRelease(void* raw) {
  if constexpr (kUseMimalloc) {
    ::mi_free(raw);
  } else {
    std::free(raw);
  }
}

void tearDownThread(void* value) {
  auto* counters = static_cast<ThreadCounters*>(value);
  if (void (*callback)() = g_threadDone.load(std::memory_order_acquire)) callback();
  pthread_mutex_lock(&g_registryLock);
  for (uint32_t key = 0; key < kDirectKeys; ++key) {
    int64_t bytes = counters->direct[key].load(std::memory_order_relaxed);
    if (bytes != 0) g_global[key].fetch_add(bytes, std::memory_order_relaxed);
  }
  for (OverflowEntry& entry : counters->overflow) {
    uint32_t key = entry.key.load(std::memory_order_relaxed);
    if (key != 0)
      g_global[key].fetch_add(entry.bytes.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
  }
  if (counters->prev != nullptr) {
    counters->prev->next = counters->next;
  } else {
    g_threads = counters->next;
  }
  if (counters->next != nullptr) counters->next->prev = counters->prev;
  pthread_mutex_unlock(&g_registryLock);
  // Blocks released from here on (later thread-exit work) go to g_global.
  detail::t_directCounters = nullptr;
  t_counters = kTornDown;
  rawRelease(counters);
}

void createTeardownKey() {
  g_keyCreated = pthread_key_create(&g_teardownKey, &tearDownThread) == 0;
}

// First charge of a thread: make and publish its counters. A thread that
// cannot get them charges g_global for the rest of its life.
ThreadCounters* registerThread() {
  pthread_once(&g_keyOnce, &createTeardownKey);
  auto* counters =
      g_keyCreated ? static_cast<ThreadCounters*>(rawCalloc(sizeof(ThreadCounters))) : nullptr;
  if (counters == nullptr) {
    t_counters = kTornDown;
    return nullptr;
  }
  if (pthread_setspecific(g_teardownKey, counters) != 0) {
    rawRelease(counters);
    t_counters = kTornDown;
    return nullptr;
  }
  pthread_mutex_lock(&g_registryLock);
  counters->next = g_threads;
  if (g_threads != nullptr) g_threads->prev = counters;
  g_threads = counters;
  pthread_mutex_unlock(&g_registryLock);
  t_counters = counters;
  detail::t_directCounters = counters->direct;
  return counters;
}

bool chargeOverflow(ThreadCounters* counters, uint32_t key, int64_t delta) {
  for (OverflowEntry& entry : counters->overflow) {
    uint32_t held = entry.key.load(std::memory_order_relaxed);
    if (held == key) {
      addOwned(entry.bytes, delta);
      return true;
    }
    if (held == 0) {
      entry.bytes.store(delta, std::memory_order_relaxed);
      entry.key.store(key, std::memory_order_release);
      return true;
    }
  }
  return false;
}

inline void charge(uint32_t key, int64_t delta) {
  ThreadCounters* counters = t_counters;
  if (__builtin_expect(counters == nullptr, 0)) counters = registerThread();
  if (__builtin_expect(counters > kTornDown, 1)) {
    if (key < kDirectKeys) {
      addOwned(counters->direct[key], delta);
      return;
    }
    if (chargeOverflow(counters, key, delta)) return;
  }
  g_global[key].fetch_add(delta, std::memory_order_relaxed);
}

// --- Headers ---------------------------------------------------------------------

inline Header readHeader(const void* block) {
  return {detail::headerWord(block), detail::headerOffset(block), detail::headerUsable(block)};
}

using detail::roundUp16;

inline void* finishBlock(void* raw, uint32_t offset, size_t usable) {
  char* block = static_cast<char*>(raw) + offset;
  const uint32_t word = detail::t_categoryWord;
  Header* header = reinterpret_cast<Header*>(block - kHeaderSize);
  header->word = word;
  header->offset = offset;
  header->usable = usable;
#if defined(ZVT_PLATFORM_ASAN)
  ASAN_POISON_MEMORY_REGION(header, kHeaderSize);
#endif
  charge(word & kCategoryKeyMask, static_cast<int64_t>(usable));
  return block;
}

inline bool validAlignment(size_t alignment) {
  return (alignment & (alignment - 1)) == 0 && alignment <= kMaxAlignment;
}

void* reallocateImpl(void* block, size_t size, size_t alignment) {
  if (block == nullptr)
    return alignment > 16 ? mi_malloc_aligned(size, alignment) : mi_malloc(size);
  if (size > kMaxRequest || !validAlignment(alignment)) return nullptr;
  const Header old = readHeader(block);
  if constexpr (kUseMimalloc) {
    // Blocks keep their header at the raw start, so mimalloc can resize in
    // place and carry the header along.
    void* raw = static_cast<char*>(block) - kHeaderSize;
    const size_t usable = roundUp16(size);
    void* fresh = alignment > 16
                      ? ::mi_realloc_aligned_at(raw, usable + kHeaderSize, alignment, kHeaderSize)
                      : ::mi_realloc(raw, usable + kHeaderSize);
    if (fresh == nullptr) return nullptr;
    charge(old.word & kCategoryKeyMask, -static_cast<int64_t>(old.usable));
    return finishBlock(fresh, kHeaderSize, usable);
  }
  void* fresh = alignment > 16 ? mi_malloc_aligned(size, alignment) : mi_malloc(size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, size < old.usable ? size : old.usable);
  mi_free(block);
  return fresh;
}

}  // namespace

// --- Allocation --------------------------------------------------------------------

void* detail::mallocSlow(size_t size) {
  if (size > kMaxRequest) return nullptr;
  if constexpr (kUseMimalloc) {
    const size_t usable = roundUp16(size);
    void* raw = ::mi_malloc(usable + kHeaderSize);
    if (raw == nullptr) return nullptr;
    return finishBlock(raw, kHeaderSize, usable);
  }
  void* raw = std::malloc(size + kHeaderSize);
  if (raw == nullptr) return nullptr;
  // The request itself is the usable size, so the sanitizer reports any use
  // beyond it.
  return finishBlock(raw, kHeaderSize, size);
}

void* mi_malloc_aligned(size_t size, size_t alignment) {
  if (!validAlignment(alignment)) return nullptr;
  if (alignment <= 16) return mi_malloc(size);
  if (size > kMaxRequest) return nullptr;
  if constexpr (kUseMimalloc) {
    const size_t usable = roundUp16(size);
    void* raw = ::mi_malloc_aligned_at(usable + kHeaderSize, alignment, kHeaderSize);
    if (raw == nullptr) return nullptr;
    return finishBlock(raw, kHeaderSize, usable);
  }
  // The header sits in the alignment gap in front of the block.
  const size_t total = (size + alignment + alignment - 1) & ~(alignment - 1);
  void* raw = std::aligned_alloc(alignment, total);
  if (raw == nullptr) return nullptr;
  return finishBlock(raw, static_cast<uint32_t>(alignment), size);
}

void* mi_realloc(void* block, size_t size) { return reallocateImpl(block, size, 0); }

void* mi_realloc_aligned(void* block, size_t size, size_t alignment) {
  return reallocateImpl(block, size, alignment);
}

void mi_free(void* block) {
  if (block == nullptr) return;
  const Header header = readHeader(block);
  charge(header.word & kCategoryKeyMask, -static_cast<int64_t>(header.usable));
  rawRelease(static_cast<char*>(block) - header.offset);
}

void detail::freePreparedSlow(void* raw, uint32_t key, uint64_t usable) {
  charge(key, -static_cast<int64_t>(usable));
  rawRelease(raw);
}

void mi_register_category_thread_done(void (*callback)()) {
  g_threadDone.store(callback, std::memory_order_release);
}

// --- Heap walk ---------------------------------------------------------------------

void mi_category_visit_live_bytes_fast(mi_category_visit_fun visitor, void* context) {
  if (visitor == nullptr) return;
  pthread_mutex_lock(&g_walkLock);
  for (size_t key = 0; key < kCategoryKeyCount; ++key) {
    g_walkScratch[key] = g_global[key].load(std::memory_order_relaxed);
  }
  pthread_mutex_lock(&g_registryLock);
  for (ThreadCounters* counters = g_threads; counters != nullptr; counters = counters->next) {
    for (uint32_t key = 0; key < kDirectKeys; ++key) {
      g_walkScratch[key] += counters->direct[key].load(std::memory_order_relaxed);
    }
    for (OverflowEntry& entry : counters->overflow) {
      uint32_t key = entry.key.load(std::memory_order_acquire);
      if (key != 0) g_walkScratch[key] += entry.bytes.load(std::memory_order_relaxed);
    }
  }
  pthread_mutex_unlock(&g_registryLock);
  // The visitor runs outside the registry lock: it may allocate, and a
  // thread's first allocation registers it under that lock.
  for (size_t key = 0; key < kCategoryKeyCount; ++key) {
    if (g_walkScratch[key] > 0) {
      visitor(static_cast<uint32_t>(key), static_cast<size_t>(g_walkScratch[key]), context);
    }
  }
  pthread_mutex_unlock(&g_walkLock);
}

// --- mimalloc services -------------------------------------------------------------

bool categoryLayerUsesMimalloc() { return kUseMimalloc; }

bool mi_owns_block(const void* block) {
  if (block == nullptr) return false;
  if constexpr (kUseMimalloc) {
    return ::mi_is_in_heap_region(static_cast<const char*>(block) - kHeaderSize);
  }
#if defined(ZVT_PLATFORM_ASAN)
  const Header header = readHeader(block);
  const void* raw = static_cast<const char*>(block) - header.offset;
  return __sanitizer_get_ownership(raw) &&
         __sanitizer_get_allocated_size(raw) >= header.offset + header.usable;
#else
  return true;
#endif
}

void mi_collect(bool force) { ::mi_collect(force); }

void mi_thread_set_in_threadpool() { t_inThreadPool = true; }

bool mi_thread_is_in_threadpool() { return t_inThreadPool; }

int mi_option_count() { return static_cast<int>(_mi_option_last); }

long mi_option_get(int index) {
  if (index < 0 || index >= mi_option_count()) return 0;
  return ::mi_option_get(static_cast<mi_option_t>(index));
}

void mi_option_set(int index, long value) {
  if (index < 0 || index >= mi_option_count()) return;
  ::mi_option_set(static_cast<mi_option_t>(index), value);
}

void mi_register_output(mi_output_fun callback, void* argument) {
  ::mi_register_output(callback, argument);
}

bool mi_is_in_heap_region(const void* address) { return ::mi_is_in_heap_region(address); }

}  // namespace ZVT::platform
